// Guest access by a shared link is added here.
