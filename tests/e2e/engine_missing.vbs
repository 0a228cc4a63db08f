' morvane with no engine beside the server: the not-found message is the result and the only log
' entry, and nothing is started. A directory named like the engine is not the engine.
Dim server, mark, expected, folder
Set server = CreateObject("Kelvora.morvaneCom")
expected = HomeDir() & "morvane.dll file is not exist."

Check Not gFso.FileExists(HomeDir() & "morvane.dll"), "no engine lies beside the server"
mark = LogMark()
CheckEqual server.morvane("cmdline ""a b.doc"""), expected, "a missing engine gives the not-found message"
CheckLog mark, Array("morvane: " & expected), "a missing engine logs the message once"

folder = HomeDir() & "morvane.dll"
gFso.CreateFolder folder
mark = LogMark()
CheckEqual server.morvane(""), expected, "a directory named morvane.dll is not the engine"
CheckLog mark, Array("morvane: " & expected), "the directory gives the same single log line"
gFso.DeleteFolder folder

Set server = Nothing
Finish
