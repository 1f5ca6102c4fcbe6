// Fixture module "pairing" of the test plug-in.
module.exports = { name: "pairing" };
