# Talks to running programs through morvaneRunner from PowerShell: input, an environment, and
# the output's lines as events (Register-ObjectEvent).
#   powershell -ExecutionPolicy Bypass -File talk.ps1
# Needs morvaneCom.exe registered (morvaneCom.exe /RegServer registers both of its classes).
$runner = New-Object -ComObject Kelvora.morvaneRunner

# Input, then its end; the environment over the server's own ("NAME=" removes a variable).
$result = $runner.Run('sort', 10, '', 'ansi', "pear`r`napple`r`n")
"Sorted: $($result.Output -replace "`r`n", ' ')"
$result = $runner.Run('cmd /c echo %GREETING%', 0, '', 'ansi', [Type]::Missing, [object[]]@('GREETING=hello'))
"Environment: $($result.Output.Trim())"

# Events: each line as it arrives, then the exit.
$process = $runner.Start('ping -n 3 127.0.0.1', '', 'oem')
$lines = Register-ObjectEvent -InputObject $process -EventName OutputLine -Action { Write-Host "Line: $($Args[0])" }
$exited = Register-ObjectEvent -InputObject $process -EventName Exited -SourceIdentifier talkExited
Wait-Event -SourceIdentifier talkExited -Timeout 60 | Out-Null
"Exited: $($process.ExitCode)"
Unregister-Event -SourceIdentifier talkExited
Unregister-Event -SubscriptionId $lines.Id
