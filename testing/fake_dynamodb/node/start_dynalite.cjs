// Starts dynalite on a loopback port the kernel picks and writes that port's
// number on standard output once it listens: a port learnt first and handed
// to dynalite later could be taken by another program in between.
const dynalite = require("dynalite");

const server = dynalite({ createTableMs: 0, deleteTableMs: 0, updateTableMs: 0 });
server.on("error", (e) => {
  console.error(`dynalite: ${e.message}`);
  process.exit(1);
});
server.listen(0, "127.0.0.1", () => {
  require("fs").writeSync(1, `${server.address().port}\n`);
});
