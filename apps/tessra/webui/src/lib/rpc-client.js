// Request/reply client for RPC message maps. Transport-agnostic: it is given
// a function that sends one map and is fed every map that arrives.
//
// Written:  {op, args, id}  {end: id}  {sig: id, data}  {push: id, data}
// Read:     {ack: id, data} {err: id, data} {sig: id, data} {fin: id}

const NAME = 'rpc-client';
const CANCEL_LOG_MS = 1500;

export class Client {
  constructor(write) {
    this.write = write;
    this.requests = new Map();
    this.id = 0;
  }

  // Returns the request id, or null when no callback is given (no reply expected).
  request(op, args, cb) {
    this.id += 1;
    const id = this.id;
    const msg = { op };
    if (Array.isArray(args)) msg.args = args;
    if (typeof cb !== 'function') {
      this.write(msg);
      return null;
    }
    msg.id = id;
    const context = {
      id,
      cancel: () => this.#cancel(id),
      emit: (data) => this.write({ sig: id, data }),
    };
    this.requests.set(id, { cb, context });
    this.write(msg);
    return id;
  }

  messageReceived(msg) {
    if (!this.requests || !msg || typeof msg !== 'object') return undefined;
    const id = msg.ack || msg.err || msg.sig || msg.fin;
    const ends = Boolean(msg.err || msg.ack || msg.fin);
    const entry = this.requests.get(id);
    if (!entry) return undefined;

    let result;
    if (typeof entry.cb === 'function') {
      if (msg.fin && !msg.ack && !msg.err && !msg.sig) {
        result = entry.cb.call(entry.context, null, null, true);
      } else if (entry.canceled) {
        console.log('This request is canceled. Not calling the callback.');
      } else {
        const error = msg.err ? msg.data : null;
        result = entry.cb.call(entry.context, error, msg.data, ends);
      }
    }
    // A callback that throws never gets here, so its entry stays pending.
    if (ends) this.requests.delete(id);
    return result;
  }

  #cancel(id) {
    const entry = this.requests && this.requests.get(id);
    if (!entry) return;
    entry.canceled = true;
    this.write({ end: id });
    setTimeout(() => {
      if (this.requests && this.requests.get(id) === entry) {
        console.log(`${NAME}: timeout, the request has not been removed while it was canceled`, id, entry);
      }
    }, CANCEL_LOG_MS);
  }

  send(id, data) {
    this.write({ push: id, data });
  }

  end(id) {
    this.write({ end: id });
  }

  requestAsync(op, args) {
    return new Promise((resolve, reject) => {
      let settled = false;
      this.request(op, args, (err, data) => {
        if (settled) return;
        settled = true;
        if (err) reject(data);
        else resolve(data);
      });
    });
  }

  destroy() {
    this.requests = null;
    this.write = () => {};
  }
}
