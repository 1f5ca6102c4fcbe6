// Fixture module "util" of the test plug-in.
module.exports = { name: "util" };
