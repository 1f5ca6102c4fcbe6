// Fixture panel: loads its modules and shows the pairing view.
const { start } = require("./src/main.js");
start(document.getElementById("view"));
