// A command's failure as a real server answers it: {ok: 0, errmsg, code, codeName, ...}.
export class ServerError extends Error {
  constructor(code, codeName, message, extra = {}) {
    super(message);
    this.code = code;
    this.codeName = codeName;
    this.extra = extra;
  }

  reply() {
    return { ok: 0, errmsg: this.message, code: this.code, codeName: this.codeName, ...this.extra };
  }

  /** The entry of a write's writeErrors. */
  writeError(index) {
    return { index, code: this.code, errmsg: this.message, ...this.extra };
  }
}

export const interrupted = () => new ServerError(11601, 'Interrupted', 'operation was interrupted');
