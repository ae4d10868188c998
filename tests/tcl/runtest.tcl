# Runs one tcltest file and exits non-zero when any of its tests failed.
# Usage: tclsh runtest.tcl FILE.test
package require tcltest 2.5
set file [file normalize [lindex $argv 0]]
tcltest::configure -testdir [file dirname $file] -file [file tail $file] -singleproc 1 -verbose e
set failed [tcltest::runAllTests]
exit [expr {$failed ? 1 : 0}]
