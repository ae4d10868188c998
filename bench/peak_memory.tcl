# Reads one file into a new photo and prints how far the process's peak
# resident memory rose above what it held before, with the photo's size:
# "GROWTH-BYTES WIDTH HEIGHT". Needs a display.
# Usage: tclsh peak_memory.tcl BUILD FILE FORMAT
package require Tk
wm withdraw .
lassign $argv build file format
lappend auto_path [file normalize $build]
package require quill::raw
package require quill::dted

# A field of /proc/self/status in bytes.
proc status {key} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    if {![regexp -line "^$key:\\s+(\\d+) kB" $text -> kb]} {
        puts stderr "peak_memory: no $key in /proc/self/status"
        exit 1
    }
    return [expr {$kb * 1024}]
}

# Start the peak from here where the kernel allows it (clear_refs 5), so that
# what Tk's start-up touched and gave back does not count.
catch {
    set f [open /proc/self/clear_refs w]
    puts -nonewline $f 5
    close $f
}
set before [status VmRSS]
image create photo p -file $file -format $format
set peak [status VmHWM]
puts "[expr {$peak - $before}] [image width p] [image height p]"
exit 0
