# Shared set-up for the Tcl test files: Tk in a withdrawn main window, the
# packages straight from the build folder, and small helpers.
package require tcltest 2.5
namespace import -force ::tcltest::*

package require Tk
wm withdraw .

set ::quill(build) [file normalize $env(QUILL_BUILD)]
set ::quill(data) [expr {[info exists env(QUILL_DATA)] ? [file normalize $env(QUILL_DATA)] : ""}]
lappend auto_path $::quill(build)

# A scratch folder for files the tests write.
set ::quill(tmp) [file join [tcltest::temporaryDirectory] quill-[pid]]
file mkdir $::quill(tmp)

proc tmpfile {name} {
    file join $::quill(tmp) $name
}

# Writes bytes to a file in binary mode and returns its path.
proc writebytes {name bytes} {
    set path [tmpfile $name]
    set f [open $path wb]
    puts -nonewline $f $bytes
    close $f
    return $path
}

proc readbytes {path} {
    set f [open $path rb]
    set bytes [read $f]
    close $f
    return $bytes
}

# Runs a Tcl script in a child tclsh (with Tk, the build on auto_path) and
# returns what it printed on its standard output; the script is responsible
# for its own exit.
proc childoutput {script} {
    set path [tmpfile child-[clock clicks].tcl]
    set f [open $path w]
    puts $f "package require Tk; wm withdraw .; lappend auto_path [list $::quill(build)]"
    puts $f $script
    puts $f "exit 0"
    close $f
    set out [exec [info nameofexecutable] $path 2>@1]
    file delete $path
    return $out
}

# The seven header lines of a RAW file.
proc rawheader {width height {nchan 1} {byteorder Intel} {scanorder TopDown} {pixeltype byte}} {
    return "Magic=RAW\nWidth=$width\nHeight=$height\nNumChan=$nchan\nByteOrder=$byteorder\nScanOrder=$scanorder\nPixelType=$pixeltype\n"
}

# The host's byte order as the formats name it.
set ::quill(hostorder) [expr {$::tcl_platform(byteOrder) eq "littleEndian" ? "Intel" : "Motorola"}]

# The version the build was made for (project() in CMakeLists.txt), and the
# source folder.
set ::quill(version) $env(QUILL_VERSION)
set ::quill(source) [file normalize $env(QUILL_SOURCE)]

# The real tiles. Tests that read them carry the constraint dtedData: in CI
# (CI or QUILL_CI set) it stays on, so that missing tiles fail those tests
# loudly; elsewhere they are skipped, and this says why.
proc inCI {} {
    foreach name {QUILL_CI CI} {
        if {[info exists ::env($name)] && $::env($name) ni {"" 0 false FALSE no}} {
            return 1
        }
    }
    return 0
}
set ::quill(dted) [file join $::quill(data) dted]
set ::quill(haveTiles) [expr {$::quill(data) ne "" &&
    [llength [glob -nocomplain -directory $::quill(dted) *.dt0 *.dt1 *.dt2]] > 0}]
if {!$::quill(haveTiles) && ![inCI]} {
    puts "skipping the tests that need the real DTED tiles: none in \"$::quill(dted)\" (configure with -DQUILL_DATA_DIR=...)"
}
testConstraint dtedData [expr {$::quill(haveTiles) || [inCI]}]

# A DTED header block with the row and column fields as stored (four
# characters) and real-looking report fields; the rest is blank.
proc dtedheader {rowsfield colsfield} {
    set block [string repeat " " 3428]
    foreach {offset text} [list 0 UHL1 4 0060000E 12 0000000N 20 0030 24 0030 28 0008 32 "U  " \
                               80 DSIU 139 DTED1 361 $rowsfield 365 $colsfield 369 99 728 ACC] {
        set block [string replace $block $offset [expr {$offset + [string length $text] - 1}] $text]
    }
    return [encoding convertto iso8859-1 $block]
}

# A DTED stream from the stored 16-bit words of its posts, one list per
# record (column, west first), each south first; so sign-and-magnitude
# negatives (0x8000 | m) and voids (0xFFFF) are written as they are stored.
# The rows field may be given as stored instead of the count.
proc dtedstream {columns {rowsfield ""}} {
    if {$rowsfield eq ""} {
        set rowsfield [format %04d [llength [lindex $columns 0]]]
    }
    set bytes [dtedheader $rowsfield [format %04d [llength $columns]]]
    set i 0
    foreach words $columns {
        append bytes [binary format c4SSS*c4 {0xaa 0 0 0} $i 0 $words {1 2 3 4}]
        incr i
    }
    return $bytes
}

# A DTED stream of posts -32767 ... 32767, stored as DTED stores them: sign
# and magnitude (the void -32767 is 0xFFFF).
proc dtedtile {columns {rowsfield ""}} {
    dtedstream [lmap posts $columns {lmap v $posts {expr {$v < 0 ? 0x8000 | -$v : $v}}}] $rowsfield
}
