' Talks to running programs through morvaneRunner: input, an environment of their own, standard
' error apart, and their output line by line as it arrives.
'   cscript //nologo talk.vbs
' Needs morvaneCom.exe registered (morvaneCom.exe /RegServer registers both of its classes).
Option Explicit

Dim runner, result, process, line
Set runner = CreateObject("Kelvora.morvaneRunner")

' InputText goes to the program's standard input, which then ends (on Windows, "sort" reads it
' all, then writes; here cmd reads one line of it).
Set result = runner.Run("cmd /v:on /c ""set /p NAME=&& echo Hello !NAME!""", 10, "", "ansi", "world" & vbCrLf)
WScript.Echo "Input: " & Replace(result.Output, vbCrLf, "")

' Variables for this program only, over the server's own environment ("NAME=" removes one).
Set result = runner.Run("cmd /c echo %GREETING%, %USERNAME_OVERRIDE%", 0, "", "ansi", , _
                        Array("GREETING=hello", "USERNAME_OVERRIDE=world"))
WScript.Echo "Environment: " & Replace(result.Output, vbCrLf, "")

' Standard error apart from standard output.
Set result = runner.Run("cmd /c echo to the output& echo to the errors 1>&2", 0, "", "ansi", , , True)
WScript.Echo "Output: " & Trim(Replace(result.Output, vbCrLf, ""))
WScript.Echo "ErrorOutput: " & Trim(Replace(result.ErrorOutput, vbCrLf, ""))

' A started program reads what Write and WriteLine send; CloseInput ends its input. ReadLine
' gives each line as it arrives (Empty when its timeout runs out first).
Set process = runner.Start("cmd /v:on /c ""set /p FRUIT=&& echo got: !FRUIT!""")
process.WriteLine "cherry"
process.CloseInput
Do
    line = process.ReadLine(10)
    If IsEmpty(line) Then Exit Do
    If line = "" And process.AtEndOfOutput Then Exit Do
    WScript.Echo "Line: " & line
Loop

' Errors: a Write after CloseInput, a malformed environment entry.
On Error Resume Next
process.Write "late"
WScript.Echo "Write after CloseInput: error " & Err.Number & ", " & Err.Description
Err.Clear
runner.Run "cmd /c exit", 0, "", "ansi", , Array("NO_EQUALS_SIGN")
WScript.Echo "Bad environment entry: error " & Err.Number & ", " & Err.Description
On Error GoTo 0
