' The inner client of nesting_two_clients.sh: calls RunCmd2 on a quick probe while the outer
' client's RunCmd2 is running on the same server process.
Dim server, result
Check WaitForFile(ScratchDir() & "nesting-outer-created.txt", 15000), "the outer client has created its object"
Set server = CreateObject("Kelvora.morvaneCom")
gFso.CreateTextFile(ScratchDir() & "nesting-inner-created.txt", True).Close
Check WaitForFile(ScratchDir() & "nesting-outer-started.txt", 15000), "the outer client's RunCmd2 is running"
result = server.RunCmd2(Probe("out B: parent"), 0)
Check Left(result, 9) = "B:parent " And Right(result, 1) = vbLf And InStr(result, "line") = 0, _
    "the inner call returns its own probe's output only: [" & result & "]"

Set server = Nothing
Finish
