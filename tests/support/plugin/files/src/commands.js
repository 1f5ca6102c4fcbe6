// Fixture module "commands" of the test plug-in.
module.exports = { name: "commands" };
