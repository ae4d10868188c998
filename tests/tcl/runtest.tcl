# Runs one tcltest file and exits non-zero when any of its tests failed.
# Usage: tclsh runtest.tcl FILE.test
package require tcltest 2.5
set file [file normalize [lindex $argv 0]]
tcltest::configure -testdir [file dirname $file] -file [file tail $file] -singleproc 1 -verbose e
# With Tk loaded, tcltest's cleanupTests ends the process itself, always
# with status 0: count the failures on the way in and give exit the status.
namespace eval ::runtest {variable failures 0}
rename ::tcltest::cleanupTests ::tcltest::CountedCleanupTests
proc ::tcltest::cleanupTests {args} {
    incr ::runtest::failures $::tcltest::numTests(Failed)
    # runAllTests notes a test file that raised an error in a local of its own.
    if {[uplevel 1 {info exists testFileFailures}]} {
        incr ::runtest::failures
    }
    uplevel 1 [list ::tcltest::CountedCleanupTests {*}$args]
}
rename ::exit ::tcltest::StatusExit
proc ::exit {{status 0}} {
    ::tcltest::StatusExit [expr {$status == 0 && $::runtest::failures > 0 ? 1 : $status}]
}
exit [tcltest::runAllTests]
