' The outer client of nesting_two_clients.sh: its RunCmd2 captures a probe that writes slowly,
' and the inner client's call is served between two of its reads.
Const kLines = 20
Dim server, result, firstLine, expectedLines, i
Set server = CreateObject("Kelvora.morvaneCom")
' Both clients create their objects before this call, so that both use this one server process
' and the inner client's activation (several round trips, each served only between two reads)
' does not use up the time of the call.
gFso.CreateTextFile(ScratchDir() & "nesting-outer-created.txt", True).Close
Check WaitForFile(ScratchDir() & "nesting-inner-created.txt", 15000), "the inner client has created its object"
result = server.RunCmd2(Probe("out A: parent touch """ & ScratchDir() & "nesting-outer-started.txt"" lines " & _
                              kLines & " 150"), 0)

expectedLines = ""
For i = 0 To kLines - 1
    expectedLines = expectedLines & "line " & i & vbLf
Next
firstLine = InStr(result, vbLf)
Check Left(result, 9) = "A:parent " And firstLine > 0, "the outer call returns its own probe's first line: [" & _
    Left(result, firstLine) & "]"
CheckEqual Mid(result, firstLine + 1), expectedLines, "the outer call returns all of its probe's lines, in order"

Set server = Nothing
Finish
