// An independent WebSocket client (Node's ws) for the server tests: connects to ws://127.0.0.1:<port>/
// and reports on stdout, one line each:
//   OPEN <local port>, MESSAGE <text|binary> <length> <first 64 bytes as text>, CLOSE <code>,
//   ERROR <message>, UNEXPECTED <HTTP status>
// Commands on stdin: text <payload>, binary <payload>, empty-text, empty-binary, close (close frame 1000),
// terminate (the socket is destroyed without a close frame), pattern <bytes> (a binary message of the
// numbered pattern below), pattern-burst <bytes> <bytes> ... (one such message of each length, all handed to
// the socket in one go), pings (from now on reports "PING" for every ping it answers), pause (stops reading
// the socket and reports "PAUSED", so that what the server sends piles up in its socket), resume (reads
// again).
// With a second argument "check", every binary message is also reported as "CHECK <length> <offset>": the
// first offset where it differs from the pattern, or -1.
'use strict';
const readline = require('readline');
const WebSocket = require('ws');

const port = process.argv[2];
const check = process.argv[3] === 'check';
let reportPings = false;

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
const ws = new WebSocket('ws://127.0.0.1:' + port + '/', { perMessageDeflate: false });

ws.on('open', () => say('OPEN ' + ws._socket.localPort));
ws.on('message', (data, isBinary) => {
  const text = Buffer.from(data).subarray(0, 64).toString('latin1').replace(/\n/g, ' ');
  say('MESSAGE ' + (isBinary ? 'binary' : 'text') + ' ' + data.length + ' ' + text);
  if (check && isBinary) say('CHECK ' + data.length + ' ' + firstMismatch(data));
});
ws.on('ping', () => { if (reportPings) say('PING'); });
ws.on('close', (code) => say('CLOSE ' + code));
ws.on('error', (error) => say('ERROR ' + error.message));
ws.on('unexpected-response', (request, response) => {
  say('UNEXPECTED ' + response.statusCode);
  request.destroy();
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const space = line.indexOf(' ');
  const command = space < 0 ? line : line.slice(0, space);
  const argument = space < 0 ? '' : line.slice(space + 1);
  switch (command) {
    case 'text': ws.send(argument, { binary: false }); break;
    case 'binary': ws.send(Buffer.from(argument), { binary: true }); break;
    case 'empty-text': ws.send('', { binary: false }); break;
    case 'empty-binary': ws.send(Buffer.alloc(0), { binary: true }); break;
    case 'close': ws.close(1000); break;
    case 'terminate': ws.terminate(); break;
    case 'pattern': ws.send(pattern(Number(argument)), { binary: true }); break;
    case 'pattern-burst': {
      // Corked, so that the messages leave in as few socket writes as the kernel allows.
      ws._socket.cork();
      for (const size of argument.split(' ')) ws.send(pattern(Number(size)), { binary: true });
      process.nextTick(() => ws._socket.uncork());
      break;
    }
    case 'pause': ws._socket.pause(); say('PAUSED'); break;
    case 'resume': ws._socket.resume(); break;
    case 'pings': reportPings = true; break;
    default: say('UNKNOWN ' + command);
  }
});
