' morvane with an engine (a copy of the probe named morvane.dll) beside a server whose home
' directory has spaces in its path: engine_spaces.sh registers that copy of the server.
Dim server, mark, engine, cases, entry, commandLine, quotedArguments
Set server = CreateObject("Kelvora.morvaneCom")
engine = HomeDir() & "morvane.dll"
Check InStr(HomeDir(), " ") > 0, "the home directory " & HomeDir() & " has a space in it"
Check gFso.FileExists(engine), "the engine lies beside the server"

' The probe's cmdline verb prints the command line it was started with: what the engine saw.
quotedArguments = "cmdline ""C:\My Files\in put.doc"" /out:""D:\x y\out.pdf""  -q ""a\""b"""
' Each entry: what is checked, the argument string, the engine's output.
cases = Array( _
    Array("quoted file names reach the engine untouched", quotedArguments, _
          """" & engine & """ " & quotedArguments), _
    Array("an empty argument string leaves the quoted path and one space (the log shows it)", "", ""))
For Each entry In cases
    commandLine = """" & engine & """ " & entry(1)
    mark = LogMark()
    CheckEqual server.morvane(entry(1)), entry(2), entry(0)
    CheckLog mark, Array("morvane: " & commandLine, "[RunCmd2] strCmd = " & commandLine, _
                         "[RunCmd2] strReturn=" & entry(2)), _
        entry(0) & ": the three log lines in order"
Next

' The engine's console output on both streams is the result, whatever its exit code.
CheckEqual server.morvane("out converted err "" 2 warnings"" exit 3"), "converted 2 warnings", _
    "the engine's output on both streams is the result"

Set server = Nothing
Finish
