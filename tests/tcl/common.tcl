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

testConstraint dtedData [expr {$::quill(data) ne "" && [file isdirectory [file join $::quill(data) dted]]}]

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

# A DTED stream: one list of posts per record (column), south first, stored
# as DTED stores them: sign and magnitude (the void -32767 is 0xFFFF). The
# rows field may be given as stored instead of the count.
proc dtedtile {columns {rowsfield ""}} {
    if {$rowsfield eq ""} {
        set rowsfield [format %04d [llength [lindex $columns 0]]]
    }
    set bytes [dtedheader $rowsfield [format %04d [llength $columns]]]
    set i 0
    foreach posts $columns {
        set words [lmap v $posts {expr {$v < 0 ? 0x8000 | -$v : $v}}]
        append bytes [binary format c4SSS*c4 {0xaa 0 0 0} $i 0 $words {1 2 3 4}]
        incr i
    }
    return $bytes
}
