// Fixture module "connection" of the test plug-in.
module.exports = { name: "connection" };
