// Emitted by tsc and run: a default import and a named one from CommonJS, which must load
// (off Windows, each call then rejects with ERR_TOLVAR_NOT_WINDOWS).
import tolvar, { exportFile } from 'tolvar';

const settle = (p: Promise<unknown>) =>
  p.then(() => 'resolved', (e: { code?: string }) => String(e.code));
Promise.all([settle(tolvar.exportFile()), settle(exportFile())])
  .then((codes) => console.log(JSON.stringify(codes)));
