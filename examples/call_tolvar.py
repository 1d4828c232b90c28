# Calls tolvar.exe from Python on Windows: subprocess.run with the output captured as bytes.
#   python call_tolvar.py [TOLVAR.EXE [OUTPUT-FILE]]
import pathlib
import subprocess
import sys

tool = sys.argv[1] if len(sys.argv) > 1 else str(pathlib.Path(__file__).with_name("tolvar.exe"))
output = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "tolvar-export.bin")

# capture_output gives the tool a pipe as standard output, passed with STARTF_USESTDHANDLES.
# No text=True, encoding= or universal_newlines=: they would decode the bytes and turn CR LF
# into LF. No startupinfo with SW_HIDE either: it can hide the dialog.
result = subprocess.run([tool], capture_output=True, stdin=subprocess.DEVNULL)
data = result.stdout
output.write_bytes(data)
if not data:
    print(f"cancelled: no output ({output} is empty)")
else:
    print(f"exported {len(data)} bytes to {output}")
