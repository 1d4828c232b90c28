// The installed package from an ES module with a default import, as caller.js's import mode
// loads it, and an ES module bundle that took the package in (bundle.mjs beside this file,
// esbuild's of wine_bundle.mjs): the bundle's exportFile() exports, the package's exe given as
// its toolPath, and its bytes are written to the output file.
//   (argv as caller.js's: import TOOL OUTPUT-FILE)
import fs from 'fs';
import path from 'path';
import { fileURLToPath } from 'url';
import tolvar, { exportFile } from 'tolvar';
import bundled from './bundle.mjs';

const output = process.argv[4];
if (tolvar.exportFile !== exportFile) throw new Error('the default export is another module');
if (bundled.exportFile === exportFile) throw new Error('the bundle did not take the package in');
// The bundle looks for the exe beside itself, and says so before it starts anything.
const beside = path.join(path.dirname(fileURLToPath(import.meta.url)), 'tolvar.exe');
if (bundled.toolPath !== beside) throw new Error(`the bundle looks for ${bundled.toolPath}`);
const missing = await bundled.exportFile().then(() => 'resolved', (e) => e.code);
if (missing !== 'ERR_TOLVAR_NOT_FOUND') throw new Error(`without the exe it gave ${missing}`);

const bytes = await bundled.exportFile({ toolPath: tolvar.toolPath });
fs.writeFileSync(output, bytes === null ? Buffer.alloc(0) : bytes);
console.log(bytes === null ? `cancelled: no output (${output} is empty)`
                           : `exported ${bytes.length} bytes to ${output}`);
