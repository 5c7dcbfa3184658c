// An independent SAM client library (npm @diva.exchange/i2p-sam, locked in
// package-lock.json) against a SAM bridge: it makes a destination, looks up
// names and makes a raw session. One line per result:
//   DEST <address> <public> <private>
//   LOOKUP <name> <destination>
//   SESSION <public> <private>
//   ERROR <what>
// Usage: node sam_library.mjs HOST PORT UDPPORT NAME...
import { createLocalDestination, createRaw, lookup } from '@diva.exchange/i2p-sam';

const [host, port, portUDP, ...names] = process.argv.slice(2);
const sam = { host, portTCP: Number(port), portUDP: Number(portUDP), timeout: 90 };
// every tunnel of the session without hops: nothing needs another router
const options = 'inbound.length=0 outbound.length=0 inbound.quantity=1 outbound.quantity=1';

async function main() {
  const dest = await createLocalDestination({ sam });
  console.log(`DEST ${dest.address} ${dest.public} ${dest.private}`);
  for (const name of names) console.log(`LOOKUP ${name} ${await lookup({ sam }, name)}`);
  const raw = await createRaw({ sam, session: { options } });
  console.log(`SESSION ${raw.getPublicKey()} ${raw.getPrivateKey()}`);
  raw.close();
}

const timer = setTimeout(() => {
  console.log('ERROR no answer within 180 s');
  process.exit(1);
}, 180000);
main().then(
  () => {
    clearTimeout(timer);
    process.exit(0);
  },
  (e) => {
    console.log(`ERROR ${e && e.message ? e.message : e}`);
    process.exit(1);
  },
);
