// Time zone of the controller, rewritten when the zone is changed.
var ducTimezone = "UTC";
