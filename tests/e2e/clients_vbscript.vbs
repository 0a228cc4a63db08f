' VBScript through late binding: the three members, the overflow as run-time error 6, and the
' strings that matter at the boundary as far as VBScript can write them (Wine's VBScript has no
' ChrW: text outside code page 1252 is checked from the C++ and JScript clients).
Dim server, mark, result, entries, engine, pattern, lineNumber
Set server = CreateObject("Kelvora.morvaneCom")

' ---- the main paths ----
CheckEqual server.RunCmd(Probe("sleep 100 exit 3"), 0, True), True, "RunCmd returns True"
CheckEqual server.RunCmd2(Probe("out hello, err world"), 0), "hello,world", "RunCmd2 returns output and errors"
engine = HomeDir() & "morvane.dll"
If gFso.FileExists(engine) Then gFso.DeleteFile engine
CheckEqual server.morvane("out x"), engine & " file is not exist.", "morvane without an engine says so"
gFso.CopyFile Fixture("probe.exe"), engine
CheckEqual server.morvane("out engine-ran"), "engine-ran", "morvane runs the engine and returns its output"
Dim attempt
On Error Resume Next
For attempt = 1 To 50  ' the engine's process may still be ending when its output has ended
    Err.Clear
    gFso.DeleteFile engine
    If Not gFso.FileExists(engine) Then Exit For
    WScript.Sleep 100
Next
On Error GoTo 0

' ---- the overflow: run-time error 6 with its description; the result stays unassigned ----
mark = LogMark()
result = "unchanged"
On Error Resume Next
result = server.RunCmd2(Probe("exit 0"), 32768)
CheckEqual Err.Number, 6, "RunCmd2 wShowWindow=32768 raises error 6"
CheckEqual Err.Description, "Overflow", "its description is Overflow"
On Error GoTo 0
CheckEqual result, "unchanged", "the failed call assigns nothing"
CheckLog mark, Array("[RunCmd2] strCmd = " & Probe("exit 0")), "it logs only its command line"

' ---- strings at the boundary ----
CheckEqual server.RunCmd2("", 0), "failed to execute command", "RunCmd2 of """" cannot launch"
CheckEqual server.RunCmd2(Empty, 0), "failed to execute command", "RunCmd2 of Empty cannot launch"

result = server.RunCmd2(Probe("hex 410042"), 0)
CheckEqual Len(result), 3, "zero bytes of output arrive inside the string"
CheckEqual Mid(result, 2, 1), Chr(0), "as Chr(0)"
mark = LogMark()
CheckEqual server.RunCmd2(Probe("cmdline") & Chr(0) & " after-zero", 0), Probe("cmdline"), _
    "the program's command line ends at Chr(0)"
entries = LogEntriesSince(mark)
CheckEqual entries(0), "[RunCmd2] strCmd = " & Probe("cmdline") & Chr(0) & " after-zero", _
    "the server received the command line whole"

CheckEqual server.RunCmd2(Probe("cmdline") & " " & Chr(233) & Chr(128), 0), Probe("cmdline") & " " & Chr(233) & Chr(128), _
    "code page 1252 text (e-acute, euro sign) reaches the program and comes back"

mark = LogMark()
CheckEqual server.RunCmd(String(1048576, "a"), 0, False), False, "RunCmd of a 1 MiB command line cannot launch"
entries = LogEntriesSince(mark)
CheckEqual Len(entries(0)), Len("[RunCmd] strCmd = ") + 1048576, "the server logged all 1 MiB of it"
result = server.RunCmd2(Probe("pattern 1048576"), 0)
CheckEqual Len(result), 1048576, "RunCmd2 returns 1 MiB of output"
pattern = ""
lineNumber = 0
Do While Len(pattern) < 20000
    pattern = pattern & lineNumber & ":abcdefghijklmnopqrstuvwxyz" & vbLf
    lineNumber = lineNumber + 1
Loop
CheckEqual Left(result, 20000), Left(pattern, 20000), "its first 20000 characters are the probe's pattern"

Set server = Nothing
Finish
