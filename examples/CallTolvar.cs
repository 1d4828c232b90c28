// Calls tolvar.exe from C# (.NET): System.Diagnostics.Process with the standard output
// redirected and read as bytes.   CallTolvar [TOLVAR.EXE [OUTPUT-FILE]]
using System;
using System.Diagnostics;
using System.IO;

static class CallTolvar
{
    static int Main(string[] args)
    {
        string tool = args.Length > 0 ? args[0]
            : Path.Combine(AppContext.BaseDirectory, "tolvar.exe");
        string output = args.Length > 1 ? args[1] : "tolvar-export.bin";

        // RedirectStandardOutput needs UseShellExecute = false, and makes Process pass a pipe
        // with STARTF_USESTDHANDLES. Standard error stays unredirected: under Wine a pipe there
        // is held open by Wine's desktop process after the tool has ended.
        var start = new ProcessStartInfo(tool) {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = false,
        };
        Process started;
        try {
            started = Process.Start(start);
        } catch (System.ComponentModel.Win32Exception e) {
            Console.Error.WriteLine("CallTolvar: cannot start " + tool + ": " + e.Message);
            return 1;
        }
        var bytes = new MemoryStream();
        using (Process process = started) {
            // The base stream, not StandardOutput.ReadToEnd(): a StreamReader decodes the bytes.
            process.StandardOutput.BaseStream.CopyTo(bytes);
            process.WaitForExit(); // the exit code is always 0
        }
        File.WriteAllBytes(output, bytes.ToArray());
        if (bytes.Length == 0)
            Console.WriteLine("cancelled: no output (" + output + " is empty)");
        else
            Console.WriteLine("exported " + bytes.Length + " bytes to " + output);
        return 0;
    }
}
