#pragma once
// Test and host controls of the wsk stand-in (not part of Windows).
