// Expansion-module firmware packets.
#pragma once

int ExpModPacket_ParseFile(const char* path, int fileRes, int store, int force);
int ExpModPacket_FindByFileRes(int fileRes, int check);
int ExpModPacket_Delete(int packet);
