// Restarts of the services beside the main program: the web server and the service process.
#pragma once

// Runs the web server's init script with "restart"; the command's status.
int Services_RestartWebServer();
// Ends every running service process and starts a new one; the status of the last command.
int Services_RestartServiceProcess();
