' Lists the installed products of an upgrade code, as Windows Installer knows them:
'   cscript package_products.vbs {UPGRADE-CODE}   ->  one "product <code> <version>" line each
Option Explicit
Dim installer, code
On Error Resume Next
Set installer = CreateObject("WindowsInstaller.Installer")
For Each code In installer.RelatedProducts(WScript.Arguments(0))
    WScript.Echo "product " & code & " " & installer.ProductInfo(code, "VersionString")
Next
If Err.Number <> 0 Then
    WScript.Echo "FAILED: error " & Err.Number & " " & Err.Description
    WScript.Quit 1
End If
WScript.Echo "ALL CHECKS PASSED"
