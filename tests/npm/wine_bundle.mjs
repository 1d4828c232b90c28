// The package as an ES module bundle takes it in: esbuild --bundle --format=esm of this file
// holds a copy of the package's code, which wine_import.mjs runs under the Windows Node.js.
export { default, exportFile, exportStream, toolPath } from 'tolvar';
