// Fixture module "envelope" of the test plug-in.
module.exports = { name: "envelope" };
