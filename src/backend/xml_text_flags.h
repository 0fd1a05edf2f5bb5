#pragma once

#include <pugixml.hpp>

// How service answers are parsed: every text comes through as the service
// sent it. pugixml's default turns a raw carriage return, and a CR LF pair,
// into a line feed, so a key holding one would name another object.
inline constexpr unsigned int XML_TEXT_AS_SENT = pugi::parse_default & ~pugi::parse_eol;

// Answers whose elements may hold nothing but white space that means
// something (a key " "): such an element keeps its text.
inline constexpr unsigned int XML_ANSWER_FLAGS = XML_TEXT_AS_SENT | pugi::parse_ws_pcdata_single;
