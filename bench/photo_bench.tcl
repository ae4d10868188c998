# Times whole photo reads and writes through real Tk (needs a display), beside
# Tk's own PPM format on the same pixels for scale.
# Usage: tclsh photo_bench.tcl BUILD-FOLDER [SIDE]
package require Tk
wm withdraw .
lassign $argv build side
if {$side eq ""} { set side 3000 }
lappend auto_path [file normalize $build]
package require quill::raw
set dir [file join [file normalize $build] bench-files]
file mkdir $dir

proc save {path bytes} {
    set f [open $path wb]; puts -nonewline $f $bytes; close $f
}
proc ms {script} {
    set t [lindex [time {uplevel 1 $script} 3] 0]
    return [format %.1f [expr {$t / 1000.0}]]
}

set row [binary format S* [lrepeat $side 4660]]
save [file join $dir short.raw] "Magic=RAW\nWidth=$side\nHeight=$side\nNumChan=1\nByteOrder=Motorola\nScanOrder=TopDown\nPixelType=short\n[string repeat $row $side]"
set rgb [binary format cu* [lrepeat [expr {$side * 3}] 200]]
save [file join $dir rgb.raw] "Magic=RAW\nWidth=$side\nHeight=$side\nNumChan=3\nByteOrder=Intel\nScanOrder=TopDown\nPixelType=byte\n[string repeat $rgb $side]"

image create photo p
puts "photo side $side"
puts "raw short -file      [ms {p blank; p read [file join $dir short.raw]}] ms"
puts "raw rgb byte -file   [ms {p blank; p read [file join $dir rgb.raw]}] ms"
p write [file join $dir rgb.ppm] -format ppm
puts "ppm rgb -file (Tk)   [ms {p blank; p read [file join $dir rgb.ppm] -format ppm}] ms"
puts "raw write -nchan 3   [ms {p write [file join $dir out.raw] -format {raw -nchan 3}}] ms"
puts "ppm write (Tk)       [ms {p write [file join $dir out.ppm] -format ppm}] ms"
if {![catch {package require quill::dted}]} {
    # A level 2 tile (3601 x 3601) of generated terrain.
    set head [string repeat " " 3428]
    set head [string replace $head 0 3 UHL1]
    set head [string replace $head 361 368 36013601]
    set posts {}
    for {set j 0} {$j < 3601} {incr j} { lappend posts [expr {($j * 3) % 2500}] }
    set record "[binary format cu8 {170 0 0 0 0 0 0 0}][binary format S* $posts][binary format cu4 {0 0 0 0}]"
    save [file join $dir level2.dt2] "$head[string repeat $record 3601]"
    puts "dted level 2 -file    [ms {p blank; p read [file join $dir level2.dt2]}] ms"
    set tiles [glob -nocomplain -directory [file join [file dirname [info script]] .. .. shared data dted] *.dt?]
    foreach tile $tiles {
        puts "dted [file tail $tile] [ms {p blank; p read $tile}] ms"
    }
}
exit 0
