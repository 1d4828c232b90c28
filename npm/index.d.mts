// Declarations for import ... from 'tolvar': those of require('tolvar'), and the default export,
// the same object.
export * from './index.js';
import { exportFile, exportStream, toolPath } from './index.js';

declare const tolvar: {
  exportFile: typeof exportFile;
  exportStream: typeof exportStream;
  toolPath: typeof toolPath;
};
export default tolvar;
