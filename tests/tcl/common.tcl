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

# A RAW file of width x height samples behind its header, sparse: the
# samples are zero but for `bytes` written at sample offset `at`. Files far
# larger than a photo cost no disk this way.
proc sparseraw {name width height {nchan 1} {pixeltype byte} {at 0} {bytes ""} {scanorder TopDown}} {
    set header [rawheader $width $height $nchan Intel $scanorder $pixeltype]
    set size [dict get {byte 1 short 2 float 4} $pixeltype]
    set path [tmpfile $name]
    set f [open $path wb]
    puts -nonewline $f $header
    chan truncate $f [expr {[string length $header] + wide($width) * $height * $nchan * $size}]
    if {$bytes ne ""} {
        seek $f [expr {[string length $header] + $at}]
        puts -nonewline $f $bytes
    }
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
# for its own exit. Pairs of words after the script are replaced in it first
# (string map), so that the script can stay in braces: @FILE@ /path ...
proc childoutput {script args} {
    childrun {} $script {*}$args
}

# childoutput with a command in front of the child's tclsh, such as
# sizelimit's or one that runs it as another user.
proc childrun {prefix script args} {
    set path [tmpfile child-[clock clicks].tcl]
    set f [open $path w]
    puts $f "package require Tk; wm withdraw .; lappend auto_path [list $::quill(build)]"
    puts $f [string map $args $script]
    puts $f "exit 0"
    close $f
    set out [exec {*}$prefix [info nameofexecutable] $path 2>@1]
    file delete $path
    return $out
}

# The command in front of a child (childrun, convertunder) that limits the
# size of the files it writes to `bytes` (whole 512-byte blocks, as ulimit
# -f counts them), with SIGXFSZ ignored: a write past it fails with EFBIG
# ("file too large"), as on a full disk, whoever runs the tests.
proc sizelimit {bytes} {
    list sh -c "trap '' XFSZ; ulimit -f [expr {$bytes / 512}]; exec \"\$@\"" sizelimit
}

# The names in a folder, hidden ones included, sorted.
proc folderfiles {dir} {
    lsort [lmap name [glob -nocomplain -tails -directory $dir * .*] {
        if {$name in {. ..}} continue
        set name
    }]
}

# A file's permission bits as four octal digits.
proc permissions {path} {
    file stat $path info
    format %04o [expr {$info(mode) & 0o777}]
}

# The lines a child prints, sorted: the messages on the process's standard
# output are flushed only when it exits, after what Tcl printed. Children
# show newlines in messages as |.
proc childlines {script args} {
    lsort [split [childoutput $script {*}$args] \n]
}

# Base64 text of bytes as a string: Tcl's own encoder returns a pure byte
# array, which the readers take as the bytes themselves.
proc base64text {bytes args} {
    encoding convertfrom ascii [binary encode base64 {*}$args $bytes]
}

# ---------------------------------------------------------------------------
# What a photo shows

# Every pixel of a photo as one flat list of {r g b} lists, row by row.
proc pixels {photo} {
    set out {}
    for {set y 0} {$y < [image height $photo]} {incr y} {
        for {set x 0} {$x < [image width $photo]} {incr x} {
            lappend out [$photo get $x $y]
        }
    }
    return $out
}

# Every pixel of a photo as rows of {r g b} lists.
proc pixelrows {photo} {
    set rows {}
    for {set y 0} {$y < [image height $photo]} {incr y} {
        set row {}
        for {set x 0} {$x < [image width $photo]} {incr x} {
            lappend row [$photo get $x $y]
        }
        lappend rows $row
    }
    return $rows
}

# The red value of every pixel, row by row.
proc reds {photo} {
    set out {}
    for {set y 0} {$y < [image height $photo]} {incr y} {
        for {set x 0} {$x < [image width $photo]} {incr x} {
            lappend out [lindex [$photo get $x $y] 0]
        }
    }
    return $out
}

# The same as reds, through the photo's PPM data: fast enough for the
# million pixels of a whole tile.
proc bulkreds {photo} {
    set ppm [$photo data -format ppm]
    # The P6 header is three lines: magic, size, maximum.
    set at 0
    for {set i 0} {$i < 3} {incr i} {
        set at [expr {[string first \n $ppm $at] + 1}]
    }
    binary scan $ppm @${at}cu* samples
    lmap {r g b} $samples {set r}
}

# Every pixel of a photo with its alpha, as the RAW writer stores them (base64
# text): Tk's own PNG writer is no measure, its output depends on how the
# photo was filled.
proc rgbadump {photo} {
    package require quill::raw
    $photo data -format {raw -nchan 4}
}

# Reads a file whole with a -format, then each region {x1 y1 x2 y2} of it
# alone (read -from), and returns the regions whose pixels, alpha included,
# differ from what the whole read shows at the same place.
proc regionsdiffer {path format regions} {
    set whole [image create photo -file $path -format $format]
    set differ {}
    foreach region $regions {
        set part [image create photo]
        $part read $path -format $format -from {*}$region
        set same [image create photo]
        $same copy $whole -from {*}$region -compositingrule set
        if {[rgbadump $part] ne [rgbadump $same]} {
            lappend differ $region
        }
        image delete $part $same
    }
    image delete $whole
    return $differ
}

# The photo of each kind of source; the kinds whose photo, alpha included,
# differs from the file's.
proc sourcesdiffer {path format} {
    set bytes [readbytes $path]
    set file [image create photo -file $path -format $format]
    set want [rgbadump $file]
    image delete $file
    set differ {}
    foreach kind {bytes base64} {
        switch $kind {
            bytes {set photo [image create photo -data $bytes -format $format]}
            base64 {set photo [image create photo -data [base64text $bytes] -format $format]}
        }
        if {[rgbadump $photo] ne $want} {
            lappend differ $kind
        }
        image delete $photo
    }
    return $differ
}

# A 3 x 2 colour photo whose reds are 10, 40, 70 (top) and 100, 130, 160.
proc colourphoto {name} {
    image create photo $name -width 3 -height 2
    $name put {{#0a141e #28323c #46505a} {#646e78 #828c96 #a0aab4}}
    return $name
}

# ---------------------------------------------------------------------------
# RAW

# The seven header lines of a RAW file.
proc rawheader {width height {nchan 1} {byteorder Intel} {scanorder TopDown} {pixeltype byte}} {
    return "Magic=RAW\nWidth=$width\nHeight=$height\nNumChan=$nchan\nByteOrder=$byteorder\nScanOrder=$scanorder\nPixelType=$pixeltype\n"
}

# The host's byte order as the formats name it.
set ::quill(hostorder) [expr {$::tcl_platform(byteOrder) eq "littleEndian" ? "Intel" : "Motorola"}]

# The lines of the RAW verbose report of a read ("Reading image:") or a
# write ("Saving image:"), as printed before the statistics.
proc rawreport {message name size nchan type scan {gamma 1.000000} {min 0.000000} {max 0.000000} {order Intel}} {
    return "$message $name\n\tSize in pixel    : $size\n\tNo. of channels  : $nchan\n\tPixel type       : $type\n\tVertical encoding: $scan\n\tGamma correction : $gamma\n\tMinimum map value: $min\n\tMaximum map value: $max\n\tHost byte order  : $::quill(hostorder)\n\tFile byte order  : $order\n"
}

# ---------------------------------------------------------------------------
# DTED

# The version the build was made for (project() in CMakeLists.txt), and the
# source folder.
set ::quill(version) $env(QUILL_VERSION)
set ::quill(source) [file normalize $env(QUILL_SOURCE)]

# Which Tcl runs the tests: each build serves one, 8.6 or 9.
set ::quill(tcl9) [package vsatisfies [package provide Tcl] 9.0-]
testConstraint tcl9 $::quill(tcl9)
testConstraint tcl8 [expr {!$::quill(tcl9)}]

# The file name of a Quill library (quillraw ...) as built for the running
# Tcl: libquillraw13.so for 8.6, libtcl9quillraw13.so for 9.
proc libname {name} {
    return lib[expr {$::quill(tcl9) ? "tcl9" : ""}]$name[string map {. ""} $::quill(version)][info sharedlibextension]
}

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

# The path of a real tile, by its file name.
proc tilepath {name} {
    file join $::quill(dted) $name
}

# A DTED header block with the row and column fields as stored (four
# characters), the same in the user header label (47, 51) as in the data set
# identification (361, 365), and real-looking report fields; the rest is
# blank. The cell coverage field (two characters) follows the column field
# directly. More fields may follow as pairs of offset and text, written last.
proc dtedheader {rowsfield colsfield {coverage 99} {fields {}}} {
    set block [string repeat " " 3428]
    foreach {offset text} [list 0 UHL1 4 0060000E 12 0000000N 20 0030 24 0030 28 0008 32 "U  " \
                               47 $colsfield 51 $rowsfield \
                               80 DSIU 139 DTED1 361 $rowsfield 365 $colsfield 369 $coverage 728 ACC {*}$fields] {
        set block [string replace $block $offset [expr {$offset + [string length $text] - 1}] $text]
    }
    return [encoding convertto iso8859-1 $block]
}

# The 16-bit words DTED stores for posts: sign and magnitude, so -5 is
# 0x8005 and the void -32767 is 0xFFFF.
proc dtedwords {posts} {
    lmap v $posts {expr {$v < 0 ? 0x8000 | -$v : $v}}
}

# The data records of a DTED stream: one list of words per record (column),
# south first, written as given (dtedwords makes them of posts). Each record
# is the sentinel 0xAA, a block count, its longitude count (its column from
# 0, or from `first` when given) and latitude count, the words and its
# checksum (dtedchecksum).
proc dtedrecords {wordcolumns {first 0}} {
    set bytes ""
    set i $first
    foreach words $wordcolumns {
        set record [binary format c4SSS* {0xaa 0 0 0} $i 0 $words]
        append bytes $record [dtedchecksum $record]
        incr i
    }
    return $bytes
}

# The checksum of a data record's bytes in front of it: their unsigned
# 32-bit sum, most significant byte first.
proc dtedchecksum {bytes} {
    binary scan $bytes cu* values
    binary format I [expr {[tcl::mathop::+ 0 {*}$values] & 0xffffffff}]
}

# A DTED stream from the stored 16-bit words of its posts, one list per
# record (column, west first), each south first; so sign-and-magnitude
# negatives (0x8000 | m) and voids (0xFFFF) are written as they are stored.
# The rows field may be given as stored instead of the count.
proc dtedstream {columns {rowsfield ""}} {
    if {$rowsfield eq ""} {
        set rowsfield [format %04d [llength [lindex $columns 0]]]
    }
    return "[dtedheader $rowsfield [format %04d [llength $columns]]][dtedrecords $columns]"
}

# A DTED stream: one list of posts per record (column), south first, stored
# as DTED stores them: sign and magnitude (the void -32767 is 0xFFFF). The
# rows field may be given as stored instead of the count.
proc dtedtile {columns {rowsfield ""}} {
    dtedstream [lmap posts $columns {dtedwords $posts}] $rowsfield
}

# The tape labels that tiles copied from tape carry in front of their UHL:
# a volume label and a header label, 80 bytes each.
proc dtedlabels {{which {VOL HDR}}} {
    set out ""
    foreach label $which {
        append out [format %-80s "${label}1QUILL TEST LABEL"]
    }
    return $out
}

# ---------------------------------------------------------------------------
# GDAL

# GDAL's reading of the same files, through its Python binding (the Debian
# package python3-gdal, for the system's python3) and gdal_translate
# and gdaldem (gdal-bin); tools/setup-deps.sh installs both for the test
# group. Tests
# that use them carry the constraint gdal: in CI it stays on, so that a
# missing GDAL fails them; elsewhere they are skipped, and this says why.
proc findGdalPython {} {
    foreach python {/usr/bin/python3 python3} {
        set path [auto_execok $python]
        if {$path ne "" && ![catch {exec env -u LD_PRELOAD {*}$path -c "from osgeo import gdal" 2>@1}]} {
            return $path
        }
    }
    return ""
}
set ::quill(gdalPython) [findGdalPython]
set ::quill(haveGdal) [expr {$::quill(gdalPython) ne "" && [auto_execok gdal_translate] ne ""
                             && [auto_execok gdaldem] ne ""}]
if {!$::quill(haveGdal) && ![inCI]} {
    puts "skipping the tests that compare with GDAL: no python3 with osgeo, or no gdal_translate or gdaldem (tools/setup-deps.sh test)"
}
testConstraint gdal [expr {$::quill(haveGdal) || [inCI]}]

# Runs one of GDAL's tools; under the sanitizers without their runtime,
# which is the tests' own.
proc gdal {tool args} {
    exec env -u LD_PRELOAD {*}[auto_execok $tool] {*}$args 2>@1
}

# Runs tests/tcl/gdaldted.py (see there) and returns what it printed. GDAL
# gets no sanitizer runtime that a sanitizer build preloads here.
proc gdaldted {mode args} {
    exec env -u LD_PRELOAD {*}$::quill(gdalPython) [file join $::quill(source) tests tcl gdaldted.py] $mode {*}$args
}

# GDAL's reading of tiles: for each, a dict of its size {columns rows}, its
# geotransform and its metadata.
proc gdalinfo {args} {
    set out {}
    foreach line [split [gdaldted info {*}$args] \n] {
        lassign $line path size transform metadata
        set md {}
        foreach {key value} $metadata {
            dict set md [binary decode hex $key] [binary decode hex $value]
        }
        lappend out [dict create size $size transform $transform metadata $md]
    }
    return $out
}

# ---------------------------------------------------------------------------
# quill-convert

set ::quill(converter) [file join $::quill(source) tools quill-convert]

# Runs quill-convert in a child process (this tclsh, so that a sanitizer
# build keeps its runtime) with the packages of this build. Returns the exit
# status, standard output and standard error.
proc convert {args} {
    convertunder {} {*}$args
}

# convert with a command in front of the child's tclsh (sizelimit ...).
# Under a size limit standard error could not go to a file: with a prefix,
# standard output comes with standard error in the third element.
proc convertunder {prefix args} {
    if {$prefix ne ""} {
        set status 0
        if {[catch {
            exec {*}$prefix env QUILL_PACKAGES=$::quill(build) [info nameofexecutable] $::quill(converter) {*}$args 2>@1
        } out options]} {
            set code [dict get $options -errorcode]
            set status [expr {[lindex $code 0] eq "CHILDSTATUS" ? [lindex $code 2] : "error: $out"}]
            regsub {\n?child process exited abnormally$} $out "" out
        }
        return [list $status "" [string trimright $out \n]]
    }
    set err [tmpfile stderr.txt]
    set status 0
    if {[catch {
        exec env QUILL_PACKAGES=$::quill(build) [info nameofexecutable] $::quill(converter) {*}$args 2> $err
    } out options]} {
        set code [dict get $options -errorcode]
        set status [expr {[lindex $code 0] eq "CHILDSTATUS" ? [lindex $code 2] : "error: $out"}]
        # exec's message: the child's standard output, then its own words.
        regsub {\n?child process exited abnormally$} $out "" out
    }
    set errors [string trimright [readbytes $err] \n]
    file delete $err
    list $status $out $errors
}

# ---------------------------------------------------------------------------
# The commands' start-up: the Tcl shell

# The Tcl 9.0 shell that make build-tk9 builds into the checkout, which the
# commands run for QUILL_TCLSH=tclsh9.0 when no tclsh9.0 is on PATH. Tests
# that run it carry the constraint tclsh9; those that load the checkout's 9.0
# build with it too, build9.
set ::quill(tclsh9) [file join $::quill(source) build-tk9 tcl9 prefix bin tclsh9.0]
testConstraint tclsh9 [file executable $::quill(tclsh9)]
testConstraint build9 [expr {[file executable $::quill(tclsh9)] &&
                             [file exists [file join $::quill(source) build-tk9 pkgIndex.tcl]]}]

# PATH without its folders that hold a tclsh9.0, as on a fresh clone.
proc pathWithoutTclsh9 {} {
    join [lmap dir [split $::env(PATH) :] {
        if {[file executable [file join $dir tclsh9.0]]} continue
        set dir
    }] :
}

# Runs a command as a user does, by its path, so that /bin/sh runs its
# start-up lines first: PATH without tclsh9.0, then env's arguments
# (NAME=VALUE, -u NAME), and no sanitizer runtime, since the shells it
# starts are not this build's. Returns the exit status, standard output and
# standard error.
proc runtool {path environment args} {
    # env takes its -u options before the settings.
    set unset {-u LD_PRELOAD}
    set settings [list PATH=[pathWithoutTclsh9]]
    for {set i 0} {$i < [llength $environment]} {incr i} {
        if {[lindex $environment $i] eq "-u"} {
            lappend unset -u [lindex $environment [incr i]]
        } else {
            lappend settings [lindex $environment $i]
        }
    }
    set err [tmpfile stderr.txt]
    set status 0
    if {[catch {
        exec env {*}$unset {*}$settings $path {*}$args 2> $err
    } out options]} {
        set code [dict get $options -errorcode]
        set status [expr {[lindex $code 0] eq "CHILDSTATUS" ? [lindex $code 2] : "error: $out"}]
        regsub {\n?child process exited abnormally$} $out "" out
    }
    set errors [string trimright [readbytes $err] \n]
    file delete $err
    list $status $out $errors
}

# An executable file at path (its folders made) with the given text.
proc executable {path text} {
    file mkdir [file dirname $path]
    set f [open $path w]
    puts -nonewline $f $text
    close $f
    file attributes $path -permissions 0755
    return $path
}

# A stand-in Tcl shell at path: it prints its own path, normalised, and its
# arguments, one a line.
proc fakeshell {path} {
    executable $path "#!/bin/sh\nprintf '%s\\n' \"\$(readlink -f \"\$0\")\" \"\$@\"\n"
}

# A copy of a command of tools/ in a folder that looks like a checkout (its
# tools/ and a stand-in for the 9.0 shell of make build-tk9) or, with
# `install`, like an install's bin/ (a stand-in tclsh9.0 beside it, or none
# with `bare`). Returns the copy's path.
proc toolcopy {tool dir {layout checkout}} {
    set text [readbytes [file join $::quill(source) tools $tool]]
    switch -- $layout {
        checkout {
            fakeshell [file join $dir build-tk9 tcl9 prefix bin tclsh9.0]
            return [executable [file join $dir tools $tool] $text]
        }
        install {
            fakeshell [file join $dir bin tclsh9.0]
            return [executable [file join $dir bin $tool] $text]
        }
        bare {
            return [executable [file join $dir bin $tool] $text]
        }
    }
}

# The one line a command gives for a Tcl shell that cannot run.
proc cannotRunShell {tool shell} {
    return "$tool: cannot run the Tcl shell \"$shell\": not found or not executable; set QUILL_TCLSH to a Tcl shell (tclsh, tclsh9.0 or a path; make build-tk9 builds build-tk9/tcl9/prefix/bin/tclsh9.0)"
}

# ---------------------------------------------------------------------------
# Samples in a sparse RAW file

# Writes samples into a RAW file that sparseraw made: for each pixel x, y
# (of an image `width` wide, `size` bytes a sample, one channel) the bytes
# given, after the header. The rest stays as it was, sparse.
proc sparseput {path width size pixels} {
    set f [open $path r+b]
    # The header is seven lines.
    set head [read $f 256]
    set start 0
    for {set i 0} {$i < 7} {incr i} {
        set start [expr {[string first \n $head $start] + 1}]
    }
    foreach {x y bytes} $pixels {
        seek $f [expr {$start + (wide($y) * $width + $x) * $size}]
        puts -nonewline $f $bytes
    }
    close $f
    return $path
}
