# Reads sample files into Tk photos with the raw (and, when built, dted)
# formats and writes each photo out as PNG with Tk's own png format.
# Usage: tclsh demo.tcl BUILD-FOLDER OUTPUT-FOLDER   (needs a display)
package require Tk
wm withdraw .
lassign $argv build out
if {$build eq "" || $out eq ""} {
    puts stderr "usage: tclsh demo.tcl BUILD-FOLDER OUTPUT-FOLDER"
    exit 2
}
lappend auto_path [file normalize $build]
set out [file normalize $out]
file mkdir $out
package require quill::raw

proc header {width height nchan byteorder pixeltype} {
    return "Magic=RAW\nWidth=$width\nHeight=$height\nNumChan=$nchan\nByteOrder=$byteorder\nScanOrder=TopDown\nPixelType=$pixeltype\n"
}

proc save {path bytes} {
    set f [open $path wb]
    puts -nonewline $f $bytes
    close $f
    return $path
}

# Loads a file into a photo, writes it as PNG and says what it did.
proc show {label file format} {
    global out
    set photo [image create photo -file $file -format $format]
    set png [file join $out [file rootname [file tail $file]].png]
    $photo write $png -format png
    puts [format "%-34s %4d x %-4d -> %s" $label [image width $photo] [image height $photo] $png]
    image delete $photo
}

# 16-bit grey rings, big-endian, with a header.
set w 256; set h 256
set samples {}
for {set y 0} {$y < $h} {incr y} {
    for {set x 0} {$x < $w} {incr x} {
        set r [expr {hypot($x - 128, $y - 128)}]
        lappend samples [expr {int(32767.5 + 32767 * cos($r / 6.0)) & 0xffff}]
    }
}
set grey16 [save [file join $out rings-short.raw] "[header $w $h 1 Motorola short][binary format S* $samples]"]

# Float RGB: three smooth ramps, little-endian, with a header.
set samples {}
for {set y 0} {$y < $h} {incr y} {
    for {set x 0} {$x < $w} {incr x} {
        lappend samples [expr {$x / 255.0}] [expr {$y / 255.0}] [expr {sin(($x + $y) / 40.0)}]
    }
}
set rgbf [save [file join $out ramps-float.raw] "[header $w $h 3 Intel float][binary format r* $samples]"]

# A headerless byte dump of 320 x 200 (a checkerboard).
set samples {}
for {set y 0} {$y < 200} {incr y} {
    for {set x 0} {$x < 320} {incr x} {
        lappend samples [expr {((($x / 20) + ($y / 20)) % 2) ? 230 : 25}]
    }
}
set dump [save [file join $out checker.bin] [binary format cu* $samples]]

show "16-bit grey, header" $grey16 raw
show "float RGB, header" $rgbf {raw -gamma 1.8}
show "byte dump, no header" $dump {raw -useheader 0 -width 320 -height 200}

# Terrain tiles, when the dted format is built and real tiles are at hand.
set data [file normalize [file join [file dirname [info script]] .. .. shared data dted]]
if {![catch {package require quill::dted}] && [file isdirectory $data]} {
    foreach tile [lsort [glob -nocomplain -directory $data *.dt1 *.dt2 *.dt0]] {
        show "DTED [file tail $tile]" $tile dted
    }
}
exit 0
