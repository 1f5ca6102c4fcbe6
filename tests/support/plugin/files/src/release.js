// Fixture module "release" of the test plug-in.
module.exports = { name: "release" };
