// Fixture module "session" of the test plug-in.
module.exports = { name: "session" };
