'use strict';
// The scripted client lives with the service, which can run it for the control interface too.
module.exports = require('../../lib/scripted-client');
