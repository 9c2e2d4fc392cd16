// An independent WebSocket server (Node's ws) for the client tests. Listens on 127.0.0.1 and a free port,
// prints "PORT=<n>", echoes every message with its type, and reports on stdout, one line each:
//   CONNECTED <id>, MESSAGE <id> <text|binary> <length> <first 64 bytes as text>, PONG <id>,
//   CLOSE <id> <code>
// Commands on stdin act on the newest connection: welcome <text>, send-empty, send-big <bytes>,
// send-fragmented, ping, close, destroy-mid-message.
// Modes (first argument): echo (default); refuse (the upgrade is answered with HTTP 403); silent (a
// plain TCP listener that accepts and never answers).
'use strict';
const http = require('http');
const net = require('net');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const mode = process.argv[2] || 'echo';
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
    ws.send(data, { binary: isBinary });
  });
  ws.on('pong', () => say('PONG ' + id));
  ws.on('close', (code) => say('CLOSE ' + id + ' ' + code));
  ws.on('error', (error) => say('ERROR ' + id + ' ' + error.message));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, argument] = line.split(' ');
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
