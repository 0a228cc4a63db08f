# Runs command lines through morvaneCom from PowerShell (Windows PowerShell 5 or PowerShell 7,
# 32- or 64-bit: the server is a process of its own).
#   powershell -ExecutionPolicy Bypass -File run-and-capture.ps1 ["command line to capture"]
# Needs morvaneCom.exe registered (morvaneCom.exe /RegServer).
param([string]$CommandLine = 'cmd /c echo Hello from morvaneCom')

$server = New-Object -ComObject Kelvora.morvaneCom
try {
    # RunCmd2: everything the program writes to standard output and standard error. 0 hides its window.
    $output = $server.RunCmd2($CommandLine, 0)
    "RunCmd2 returned: $output"

    # RunCmd: starts and, with $true, waits. $true back means started (and waited for); the
    # program's own exit code does not count.
    "RunCmd waited: $($server.RunCmd('cmd /c exit 3', 0, $true))"

    # A program that cannot be started is no error: $false, or 'failed to execute command' from
    # RunCmd2; _debug.log beside morvaneCom.exe has the system's error code.
    "RunCmd of a missing program: $($server.RunCmd('no-such-program.exe', 0, $false))"

    # The conversion engine morvane.dll beside morvaneCom.exe, run hidden with these arguments.
    "morvane returned: $($server.morvane('--help'))"

    # A show-window value outside 16 bits fails with HRESULT 0x800A0006, run-time error 6.
    # PowerShell wraps the COMException in a MethodInvocationException.
    try {
        $server.RunCmd2($CommandLine, 70000) | Out-Null
    } catch {
        $e = $_.Exception
        while ($e.InnerException) { $e = $e.InnerException }
        'RunCmd2 with wShowWindow 70000: 0x{0:X8} {1}' -f $e.HResult, $e.Message
    }
}
finally {
    # Let the server process end now rather than when the garbage collector gets to it.
    [void][System.Runtime.InteropServices.Marshal]::ReleaseComObject($server)
}
