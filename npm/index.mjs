// The ES module entry: the same two functions as the CommonJS one, not a second copy of them.
import tolvar from './index.js';

export const { exportFile, exportStream } = tolvar;
