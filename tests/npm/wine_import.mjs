// The installed package from an ES module with a default import, as caller.js's import mode
// loads it: exportFile() through the default export, its bytes written to the output file.
//   (argv as caller.js's: import TOOL OUTPUT-FILE)
import fs from 'fs';
import tolvar, { exportFile } from 'tolvar';

const output = process.argv[4];
if (tolvar.exportFile !== exportFile) throw new Error('the default export is another module');
const bytes = await tolvar.exportFile();
fs.writeFileSync(output, bytes === null ? Buffer.alloc(0) : bytes);
console.log(bytes === null ? `cancelled: no output (${output} is empty)`
                           : `exported ${bytes.length} bytes to ${output}`);
