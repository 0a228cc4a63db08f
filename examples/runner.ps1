# Runs programs through morvaneRunner from PowerShell (Windows PowerShell 5 or PowerShell 7,
# 32- or 64-bit: the server is a process of its own).
#   powershell -ExecutionPolicy Bypass -File runner.ps1
# Needs morvaneCom.exe registered (morvaneCom.exe /RegServer registers both of its classes).
$runner = New-Object -ComObject Kelvora.morvaneRunner
try {
    # Optional parameters may be left out: TimeoutSeconds 0 (none), WorkingDirectory '', Encoding 'ansi'.
    $result = $runner.Run('cmd /c echo Hello from morvaneRunner& exit 3')
    "Output: $($result.Output.Trim()), ExitCode: $($result.ExitCode)"

    # A timeout ends the program and everything it started.
    $result = $runner.Run('ping -n 30 127.0.0.1', 1.5)
    'TimedOut: {0} after {1:N1} s' -f $result.TimedOut, $result.Seconds

    # git, node and python write UTF-8; cmd's own commands the OEM code page; cmd /u UTF-16.
    $result = $runner.Run('cmd /u /c dir /b', 0, $env:WINDIR, 'utf-16')
    "First entry of the Windows folder: $(($result.Output -split "`r`n")[0])"

    # An array: the program and its arguments, quoted for it. PowerShell passes an object[].
    $result = $runner.Run([object[]]@('cmd', '/c', 'echo', 'two words'))
    "Array: $($result.Output.Trim())"

    # In the background: Start, then Wait with a limit (False at the limit) or Terminate.
    $process = $runner.Start('ping -n 60 127.0.0.1')
    "Running: $($process.Running)"
    if (-not $process.Wait(2)) { $process.Terminate() }
    "Ended: $($process.Wait(10)), ExitCode: $($process.ExitCode)"

    # Failures are COMExceptions (wrapped in a MethodInvocationException) with the system's text.
    try {
        $runner.Run('no-such-program.exe') | Out-Null
    } catch {
        $e = $_.Exception
        while ($e.InnerException) { $e = $e.InnerException }
        'Missing program: 0x{0:X8} {1}' -f $e.HResult, $e.Message
    }
}
finally {
    # Let the server and any running program go now rather than when the garbage collector runs.
    [void][System.Runtime.InteropServices.Marshal]::ReleaseComObject($runner)
}
