# Calls tolvar.exe from Python on Windows: subprocess.run with standard output piped, as bytes.
#   python call_tolvar.py [TOLVAR.EXE [OUTPUT-FILE]]
import pathlib
import subprocess
import sys

tool = sys.argv[1] if len(sys.argv) > 1 else str(pathlib.Path(__file__).with_name("tolvar.exe"))
output = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "tolvar-export.bin")

# stdout=PIPE gives the tool a pipe as standard output, passed with STARTF_USESTDHANDLES.
# Standard error is left as it is (no capture_output=True, no stderr=PIPE): under Wine a pipe
# there is held open by Wine's desktop process after the tool has ended, and run() would wait
# for it. No text=True, encoding= or universal_newlines=: they would decode the bytes and turn
# CR LF into LF. No startupinfo with SW_HIDE either: it can hide the dialog.
result = subprocess.run([tool], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
data = result.stdout
output.write_bytes(data)
if not data:
    print(f"cancelled: no output ({output} is empty)")
else:
    print(f"exported {len(data)} bytes to {output}")
