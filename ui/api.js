// The cabinet API client and the store of local storage are added here.
