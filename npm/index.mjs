// The ES module entry: the CommonJS module as the default export and its members by name, the
// same functions, not a second copy of them.
import tolvar from './index.js';

export const { exportFile, exportStream, toolPath } = tolvar;
export default tolvar;
