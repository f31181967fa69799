// The room's members as its events and state hold them: the member model's handles (participants,
// publications, tracks and the sums over their local and remote kinds), each a shared reference, so
// a copy is the same member.
#pragma once

#include "room/participant/participant.h"
#include "room/publication/track_publication.h"
#include "room/track/track.h"
