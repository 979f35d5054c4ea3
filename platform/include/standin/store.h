#pragma once
// Test and host controls of the store stand-in (not part of Windows).
