// The ES module entry: api.js with Node's modules and the exe beside this file, the same
// functions and the same object as require('tolvar') gives, not a second copy of them.
import buffer from 'node:buffer';
import childProcess from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import stream from 'node:stream';
import { fileURLToPath } from 'node:url';
import setUp from './api.js';

// Where this file is: import.meta.dirname on Node.js 20.11 and later, which webpack turns into
// the bundle's folder in either output format. A CommonJS bundle of an ES module caller
// (esbuild) has __dirname, the bundle's folder, where import.meta is empty; webpack puts in
// for import.meta.url the URL of the copy on the machine that built the bundle.
const folder = import.meta.dirname
  || (typeof __dirname === 'string' ? __dirname : path.dirname(fileURLToPath(import.meta.url)));

const tolvar = setUp({ buffer, childProcess, fs, stream, exe: path.join(folder, 'tolvar.exe') });
export const { exportFile, exportStream, toolPath } = tolvar;
export default tolvar;
