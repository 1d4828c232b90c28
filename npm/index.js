// Starts tolvar.exe, the file export dialog, and hands back what it writes: the whole export as
// a Buffer (exportFile) or the bytes as they arrive (exportStream). The CommonJS entry: api.js
// with Node's modules and the exe beside this file.
'use strict';
const path = require('path');

module.exports = require('./api.js')({
  buffer: require('buffer'),
  childProcess: require('child_process'),
  fs: require('fs'),
  stream: require('stream'),
  exe: path.join(__dirname, 'tolvar.exe'),
});
