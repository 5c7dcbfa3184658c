// The npm SAM client library (@diva.exchange/i2p-sam, locked in
// package-lock.json) between two bridges: a STREAM FORWARD session on the
// first bridge to a local echo, a STREAM CONNECT session on the second that
// sends through it and reads the echo, and a repliable datagram from a
// session on the second to one on the first, both forwarded to local UDP
// ports. One line per result:
//   STREAM <address line the echo saw> <public key of the connecting session>
//   DATAGRAM <payload received> <sender as the receiver saw it> <sender's public key>
//   ERROR <what>
// Usage: node sam_streams.mjs HOST1 PORT1 UDP1 HOST2 PORT2 UDP2 LISTEN1 LISTEN2 ECHO
import { createDatagram, createForward, createStream } from '@diva.exchange/i2p-sam';
import net from 'net';

const [host1, port1, udp1, host2, port2, udp2, listen1, listen2, echoPort] = process.argv.slice(2);
const sam1 = { host: host1, portTCP: Number(port1), portUDP: Number(udp1), timeout: 90 };
const sam2 = { host: host2, portTCP: Number(port2), portUDP: Number(udp2), timeout: 90 };
// every tunnel of the sessions without hops: the routers reach each other directly
const options = 'inbound.length=0 outbound.length=0 inbound.quantity=1 outbound.quantity=1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Until f succeeds: the first tries wait for the other side's lease set.
async function retry(what, f, seconds = 120) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    try {
      return await f();
    } catch (e) {
      if (Date.now() > end) throw new Error(`${what}: ${e && e.message ? e.message : e}`);
      await sleep(2000);
    }
  }
}

async function streams() {
  let addressLine = null;
  const echo = net.createServer((sock) => {
    let head = Buffer.alloc(0);
    sock.on('data', (d) => {
      if (addressLine !== null) return sock.write(d);
      head = Buffer.concat([head, d]);
      const lf = head.indexOf(10);
      if (lf < 0) return;
      addressLine = head.subarray(0, lf).toString();
      if (head.length > lf + 1) sock.write(head.subarray(lf + 1));
    });
  });
  await new Promise((r) => echo.listen(Number(echoPort), '127.0.0.1', r));
  const forward = await createForward({ sam: sam1, forward: { host: '127.0.0.1', port: Number(echoPort) }, session: { options } });
  const text = 'hello through the forward';
  const got = await retry('stream', async () => {
    const stream = await createStream({ sam: sam2, stream: { destination: forward.getPublicKey() }, session: { options } });
    let received = '';
    stream.on('data', (d) => (received += d.toString()));
    stream.stream(Buffer.from(text));
    const end = Date.now() + 30000;
    while (received.length < text.length && Date.now() < end) await sleep(100);
    const key = stream.getPublicKey();
    stream.close();
    if (received !== text) throw new Error(`echo "${received}"`);
    return key;
  });
  console.log(`STREAM ${addressLine} ${got}`);
  forward.close();
  echo.close();
}

async function datagrams() {
  const received = [];
  const receiver = await createDatagram({
    sam: sam1,
    listen: { address: '127.0.0.1', port: Number(listen1), hostForward: '127.0.0.1', portForward: Number(listen1) },
    session: { options },
  });
  receiver.on('data', (msg, from) => received.push([msg.toString(), from]));
  const sender = await createDatagram({
    sam: sam2,
    listen: { address: '127.0.0.1', port: Number(listen2), hostForward: '127.0.0.1', portForward: Number(listen2) },
    session: { options },
  });
  const end = Date.now() + 120000;
  while (!received.length && Date.now() < end) {
    sender.send(receiver.getPublicKey(), Buffer.from('datagram from node'));
    await sleep(1000);
  }
  if (!received.length) throw new Error('no datagram arrived');
  console.log(`DATAGRAM ${received[0][0].replace(/ /g, '_')} ${received[0][1]} ${sender.getPublicKey()}`);
  sender.close();
  receiver.close();
}

const timer = setTimeout(() => {
  console.log('ERROR no answer within 240 s');
  process.exit(1);
}, 240000);
Promise.all([streams(), datagrams()]).then(
  () => {
    clearTimeout(timer);
    process.exit(0);
  },
  (e) => {
    console.log(`ERROR ${e && e.message ? e.message : e}`);
    process.exit(1);
  },
);
