# Runs one tcltest file and exits non-zero when any of its tests failed, or
# when the file itself stopped with an error.
# Usage: tclsh runtest.tcl FILE.test
package require tcltest 2.5
set file [file normalize [lindex $argv 0]]
tcltest::configure -testdir [file dirname $file] -verbose e
# tcltest's own results cannot tell: its cleanupTests resets the counts and,
# with Tk loaded, ends the process with status 0. So every failure is noted
# as it is counted, and exit itself turns it into the status.
set anyFailed 0
trace add variable ::tcltest::numTests(Failed) write {apply {args {
    if {$::tcltest::numTests(Failed) > 0} {
        set ::anyFailed 1
    }
}}}
rename exit tcltestExit
proc exit {{status 0}} {
    tcltestExit [expr {$status != 0 ? $status : $::anyFailed}]
}
if {[catch {uplevel #0 [list source $file]}]} {
    puts "Test file error: $::errorInfo"
    exit 1
}
exit 0
