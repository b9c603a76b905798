// Users as the system names them: the SID a token runs as, its text form and
// the account it belongs to.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace fernlight::win {

// A copy of the SID of the user the token runs as (token opened with
// TOKEN_QUERY); empty when the token does not tell.
std::vector<unsigned char> TokenUserSid(HANDLE token);
// The SID as text ("S-1-5-18"); empty when it cannot be converted.
std::string SidText(PSID sid);
// The account the SID names as "DOMAIN\name", or the name alone where there is
// no domain; empty when the account cannot be looked up.
std::string AccountName(PSID sid);

}  // namespace fernlight::win
