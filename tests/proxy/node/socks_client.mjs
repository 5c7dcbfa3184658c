// A SOCKS client of its own make, for the proxy's network test: connects
// through the proxy with the npm "socks" library and fetches a page.
//
//   node socks_client.mjs PROXY_HOST PROXY_PORT TYPE HOST PORT PATH [USER [PASSWORD]]
//
// TYPE is 4 (4a for a host name) or 5. Prints what the server answered and
// exits 0; on a failure prints the library's message to standard error and
// exits 2.
import { SocksClient } from "socks";

const [proxyHost, proxyPort, type, host, port, path, user, password] = process.argv.slice(2);
const proxy = { host: proxyHost, port: Number(proxyPort), type: Number(type) };
if (user !== undefined) {
  proxy.userId = user;
  if (password !== undefined) proxy.password = password;
}
try {
  const { socket } = await SocksClient.createConnection({
    proxy,
    command: "connect",
    destination: { host, port: Number(port) },
    timeout: 60000,
  });
  const chunks = [];
  socket.on("data", (d) => chunks.push(d));
  socket.on("end", () => {
    process.stdout.write(Buffer.concat(chunks).toString("latin1"));
    process.exit(0);
  });
  socket.on("error", (e) => {
    console.error(e.message);
    process.exit(2);
  });
  socket.write(`GET ${path} HTTP/1.0\r\nHost: ${host}\r\n\r\n`);
} catch (e) {
  console.error(e.message);
  process.exit(2);
}
