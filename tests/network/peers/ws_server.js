// An independent WebSocket server (Node's ws) for the client tests. Listens on 127.0.0.1 and a free port,
// prints "PORT=<n>", echoes every message with its type, and reports on stdout, one line each:
//   CONNECTED <id>, MESSAGE <id> <text|binary> <length> <first 64 bytes as text>, PONG <id>,
//   CLOSE <id> <code>
// Commands on stdin act on the newest connection: welcome <text>, send-empty, send-big <bytes>,
// send-fragmented, ping, close, destroy-mid-message, stream <ms> (a short text every <ms> until the close),
// send-pattern <bytes> (a binary message of the numbered
// pattern below), send-pattern-pieces <bytes> <piece> (the same in fragments of <piece> bytes).
// Modes (first argument): echo (default); check (echo, and every binary message is also reported as
// "CHECK <id> <length> <offset>": the first offset where it differs from the pattern, or -1); refuse (the upgrade is answered with HTTP 403); silent (a
// plain TCP listener that accepts and never answers).
'use strict';
const http = require('http');
const net = require('net');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const mode = process.argv[2] || 'echo';

// Every 4-byte word holds its own index times an odd constant: no two words within 16 GiB are equal, so a
// chunk delivered at the wrong offset shows.
const pattern = (length) => {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; ++i) bytes[i] = (Math.imul(i >>> 2, 0x9e3779b1) >>> (8 * (i & 3))) & 0xff;
  return bytes;
};
const firstMismatch = (data) => {
  const expected = pattern(data.length);
  for (let i = 0; i < data.length; ++i) if (data[i] !== expected[i]) return i;
  return -1;
};
const say = (line) => process.stdout.write(line + '\n');

if (mode === 'silent') {
  const held = [];
  const server = net.createServer((socket) => { held.push(socket); say('CONNECTED ' + held.length); });
  server.listen(0, '127.0.0.1', () => say('PORT=' + server.address().port));
  return;
}

const httpServer = http.createServer();
const wss = new WebSocketServer({
  noServer: true,
  perMessageDeflate: false,
  maxPayload: 64 * 1024 * 1024,
});
httpServer.on('upgrade', (request, socket, head) => {
  if (mode === 'refuse') {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    say('REFUSED');
    return;
  }
  wss.handleUpgrade(request, socket, head, (ws) => wss.emit('connection', ws, request));
});

let nextId = 0;
let newest = null;
wss.on('connection', (ws, request) => {
  const id = ++nextId;
  newest = ws;
  say('CONNECTED ' + id + ' ' + request.headers.host);
  ws.on('message', (data, isBinary) => {
    const text = Buffer.from(data).subarray(0, 64).toString('latin1').replace(/\n/g, ' ');
    say('MESSAGE ' + id + ' ' + (isBinary ? 'binary' : 'text') + ' ' + data.length + ' ' + text);
    if (mode === 'check' && isBinary) say('CHECK ' + id + ' ' + data.length + ' ' + firstMismatch(data));
    ws.send(data, { binary: isBinary });
  });
  ws.on('pong', () => say('PONG ' + id));
  ws.on('close', (code) => say('CLOSE ' + id + ' ' + code));
  ws.on('error', (error) => say('ERROR ' + id + ' ' + error.message));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, argument, second] = line.split(' ');
  const ws = newest;
  if (!ws) return say('NO-CONNECTION');
  switch (command) {
    case 'welcome': ws.send(argument || 'welcome'); break;
    case 'send-empty': ws.send(Buffer.alloc(0), { binary: argument === 'binary' }); break;
    case 'send-big': {
      const bytes = Buffer.alloc(Number(argument));
      for (let i = 0; i < bytes.length; ++i) bytes[i] = i % 251;
      ws.send(bytes, { binary: true });
      break;
    }
    case 'send-fragmented':
      ws.send('frag', { fin: false });
      ws.send('ment', { fin: false });
      ws.send('ed', { fin: true });
      break;
    case 'send-pattern': ws.send(pattern(Number(argument)), { binary: true }); break;
    case 'send-pattern-pieces': {
      const bytes = pattern(Number(argument));
      const piece = Number(second);
      for (let at = 0; at < bytes.length; at += piece) {
        const end = Math.min(at + piece, bytes.length);
        ws.send(bytes.subarray(at, end), { binary: true, fin: end === bytes.length });
      }
      break;
    }
    case 'stream': {
      // A short text every <argument> ms until the connection closes.
      const timer = setInterval(() => ws.send('tick'), Number(argument) || 5);
      ws.on('close', () => clearInterval(timer));
      break;
    }
    case 'ping': ws.ping('are you there'); break;
    case 'close': ws.close(1000); break;
    case 'destroy-mid-message':
      // A binary frame announcing 4096 bytes, only 100 of them sent, then the socket is gone.
      ws._socket.write(Buffer.concat([Buffer.from([0x82, 0x7e, 0x10, 0x00]), Buffer.alloc(100, 7)]));
      ws._socket.destroy();
      break;
    default: say('UNKNOWN ' + command);
  }
  say('DONE ' + command);
});

httpServer.listen(0, '127.0.0.1', () => say('PORT=' + httpServer.address().port));
